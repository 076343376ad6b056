(function(){var K=__KEYS__;var list=JSON.parse(__LIST__);
function txt(el){return (el.textContent||'').replace(/\s+/g,' ').trim();}
return list.map(function(a){a=a||{};var sel=a[K.AssertItem.selector]?a[K.AssertItem.selector]:null;var type=a[K.AssertItem.type],expected=a[K.AssertItem.expected];var r={};r[K.AssertAnswer.type]=type;r[K.AssertAnswer.selector]=sel;r[K.AssertAnswer.pass]=false;
if(expected!==undefined)r[K.AssertAnswer.expected]=expected;
try{var el=function(){return sel===null?null:__FIND__(sel);};
switch(type){
case 'exists':r[K.AssertAnswer.pass]=!!el();break;
case 'notExists':r[K.AssertAnswer.pass]=!el();break;
case 'textContains':{var e1=el();r[K.AssertAnswer.actual]=e1?txt(e1):null;r[K.AssertAnswer.pass]=!!e1&&r[K.AssertAnswer.actual].indexOf(String(expected))>=0;break;}
case 'textEquals':{var e2=el();r[K.AssertAnswer.actual]=e2?txt(e2):null;r[K.AssertAnswer.pass]=!!e2&&r[K.AssertAnswer.actual]===String(expected);break;}
case 'valueEquals':{var e3=el();r[K.AssertAnswer.actual]=e3?String(e3.value):null;r[K.AssertAnswer.pass]=!!e3&&r[K.AssertAnswer.actual]===String(expected);break;}
case 'urlContains':r[K.AssertAnswer.actual]=location.href;r[K.AssertAnswer.pass]=location.href.indexOf(String(expected))>=0;break;
case 'count':{var w=sel===null?null:__WHERE__(sel);r[K.AssertAnswer.actual]=w?w.d.querySelectorAll(w.s).length:0;}r[K.AssertAnswer.pass]=r[K.AssertAnswer.actual]===Number(expected);break;
default:r[K.AssertAnswer.error]='unknown assert type: '+type;}}
catch(e){r[K.AssertAnswer.pass]=false;r[K.AssertAnswer.error]=String((e&&e.message)||e);}
return r;});})()
